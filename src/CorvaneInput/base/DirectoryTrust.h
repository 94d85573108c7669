#pragma once
// Who can change the names in a directory. Where anyone but this user (or the system) can, any
// name there may be theirs: a link they planted, or a second name of a file of ours.
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::directoryTrust {

// Whether only this user or the system can add, remove or swap the entries of the directory
// `directory` describes.
inline bool ownedAlone(const struct stat& directory) {
    return (directory.st_uid == ::geteuid() || directory.st_uid == 0) && !(directory.st_mode & (S_IWGRP | S_IWOTH));
}

} // namespace corvane::directoryTrust
