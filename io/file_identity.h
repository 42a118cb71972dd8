// Which file a descriptor or a path refers to (its device and inode), so
// that the run can tell when two names, or a name and one of its standard
// streams, are one file.
#pragma once

#include <sys/stat.h>

struct file_identity {
    bool known = false;    // the file could be looked at
    bool regular = false;  // a regular file, not a FIFO, device or directory
    dev_t dev = 0;
    ino_t ino = 0;
};

inline file_identity identify_file(const struct stat& st)
{
    file_identity id;
    id.known = true;
    id.regular = S_ISREG(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

// Unknown when the descriptor is not open.
inline file_identity identify_descriptor(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? identify_file(st) : file_identity{};
}

// Unknown when the path names no file that can be looked at.
inline file_identity identify_path(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 ? identify_file(st) : file_identity{};
}

// Whether both are known and are one file, of whatever kind (a terminal
// open twice is one file).
inline bool same_file(const file_identity& a, const file_identity& b)
{
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}

// The same for regular files only: a device or FIFO named twice (a terminal,
// /dev/null) can be read from and written to at once.
inline bool same_regular_file(const file_identity& a, const file_identity& b)
{
    return a.regular && same_file(a, b);
}
