#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// Replaces the file at path with the given bytes so that a crash or a full disk never leaves a
// torn file: the bytes go to a temporary file beside the target (every write checked), which is
// flushed to disk, renamed over the target, and the folder is flushed too. An existing file keeps
// its permission bits; a new one gets 0666 less the umask. On failure the old file is untouched,
// the temporary file is removed, false is returned and *error (when given) says which step failed
// and why. A symbolic link at path is replaced by the new file, not followed.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, std::string* error);
// The same for the file called name (a plain name) in the folder open at dirfd, so that a caller
// who reached the folder without following links writes into that very folder. shown names
// the file in the error text.
bool WriteFileAtomicallyAt(int dirfd, const std::string& name, const std::string& shown, const void* data,
                           size_t size, std::string* error);
// The same for a file that holds a secret: the temporary file is created readable and writable
// by the owner alone (0600) and the new file keeps exactly that mode, whatever the old one had,
// so the secret is never readable by others, not even for a moment.
bool WritePrivateFileAtomically(const std::string& path, const void* data, size_t size, std::string* error);

// The same for a file whose bytes come in pieces, so that a large one never sits in memory
// whole: produce hands each piece to put, in order, and returns false to give up (then nothing
// is written and *error says so unless produce's own text is wanted: it is the caller's).
using PieceSink = std::function<bool(const void* data, size_t size)>;
bool WriteStreamAtomicallyAt(int dirfd, const std::string& name, const std::string& shown,
                             const std::function<bool(const PieceSink& put)>& produce, std::string* error);

// Copies the regular file source of the folder open at srcDirfd (AT_FDCWD: a path of the
// caller's own) into the folder open at dirfd as name, in pieces, so a large file never sits in
// memory whole, and as atomically as WriteFileAtomicallyAt. A source that is a link or not a
// regular file is refused; an existing target keeps its permission bits.
bool CopyFileAtomicallyAt(int srcDirfd, const std::string& source, int dirfd, const std::string& name,
                          const std::string& shown, std::string* error);

// Removes the temporary files that a write of the file called name into folder left behind when
// the process was killed before the rename; only the names these writes make are touched. Call
// it only while no write of that file is under way. Returns how many were removed.
size_t RemoveLeftoverTemporaries(const std::string& folder, const std::string& name);

// Moves a data file that failed to load out of the way, so that the defaults that replace it
// are never saved over it: it is renamed within its folder to "<path>.unreadable-<UTC stamp>"
// (yyyymmdd-hhmmss), with "-2", "-3"... when that name is taken; an existing file is never
// replaced. True with the new path in *aside (when given); false with the reason in *error
// (when given), the file then staying where it was.
bool MoveFileAside(const std::string& path, std::string* aside, std::string* error);

// Makes a new folder "<parent><UTC stamp>" (yyyymmdd-hhmmss), with "-2", "-3"... when that name
// is taken, so that an existing folder is never reused. parent ends with '/'. True with the new
// folder's path (ending with '/') in *folder.
bool MakeStampedFolder(const std::string& parent, std::string* folder, std::string* error);

}  // namespace platform
