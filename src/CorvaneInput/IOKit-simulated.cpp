// The simulated IOKit client is written in its own change.
