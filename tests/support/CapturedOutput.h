/*
 * Swaps descriptors 1 and 2 for temporary files in the constructor and puts the saved originals
 * back in the destructor. Reads flush the stdio stream first, then use pread from offset 0, so
 * they consume nothing and leave the offset shared with the writer alone.
 */
#pragma once
// Captures what the code under test writes to standard output and standard error (file
// descriptors 1 and 2) for the object's lifetime, so in-process tests can read `diagnostic`.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvane::testing {

class CapturedOutput {
public:
    CapturedOutput() {
        for (int i = 0; i < 2; ++i) {
            files_[i] = std::tmpfile();
            if (!files_[i]) throw std::runtime_error("tmpfile failed");
            // Flushing before the swap sends text buffered earlier to the real output, not into
            // the capture.
            std::fflush(i == 0 ? stdout : stderr);
            saved_[i] = dup(i + 1);
            dup2(fileno(files_[i]), i + 1);
        }
    }
    ~CapturedOutput() {
        for (int i = 0; i < 2; ++i) {
            // Text still buffered belongs to the capture, so it is flushed before the original
            // descriptor returns.
            std::fflush(i == 0 ? stdout : stderr);
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            std::fclose(files_[i]);
        }
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string out() const { return read(0); }
    std::string err() const { return read(1); }
    std::vector<std::string> outLines() const { return split(out()); }
    std::vector<std::string> errLines() const { return split(err()); }

private:
    std::string read(int i) const {
        std::string text;
        char buffer[4096];
        std::fflush(i == 0 ? stdout : stderr);
        int fd = fileno(files_[i]);
        off_t offset = 0;
        ssize_t n;
        while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }
    // Only text ended by LF counts as a line: "a\nb" yields just "a", while out() returns both.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    std::FILE* files_[2] = {nullptr, nullptr};
    int saved_[2] = {-1, -1};
};

} // namespace corvane::testing
