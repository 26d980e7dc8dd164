#pragma once
// Writing a file so that nobody ever sees it half written, not even after a power loss: the bytes
// go to a temporary file beside the target, which is flushed to the disk and then renamed onto
// the target, and the folder is flushed after the rename.
//
// Temporary files are named "<target>.tmp.<process id>.<counter>.<16 hex digits>", so a stale
// one left by a killed writer is recognisable (and its writer's process id tells whether it is
// still running); a target's name too long to take the suffix within the system's 255 bytes
// gives up its end, at a character boundary, so that any name the system allows can be written.
// They are created exclusively and never through a symbolic link.
//
// The target's name is walked one component at a time, each opened without following it, so the
// folder that is checked is the folder that receives the file, and every symbolic link on the way
// is checked as the system checks the links it follows for anyone: a link that sits in a sticky
// folder anyone may write to (as /tmp) is followed only when it belongs to the caller or to the
// folder's owner. Another user's link there is refused, so nobody can steer a writer onto a file
// of the caller's, or make it write into a file or folder of their own.
#include <string>
#include <vector>

#include "core/base/error_handler.h"

namespace zolt {

class ReplacingFile {
public:
    ReplacingFile() = default;
    // Abandons a file that was not committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Opens the temporary file for `target`. A target reached through symbolic links is replaced
    // where the last link points, so the links stay; a link that another user owns in a sticky,
    // world-writable folder is refused (`refused_link_reason`), as is a chain of more than 40
    // links. An existing file is replaced only when the
    // caller could open it for writing; it keeps its permission bits, its owner and group where
    // the system allows it (the owner only for the superuser), and never ends up more open than
    // it was; a new one gets 0666 under the umask. A device is written in place; a pipe or a
    // socket is refused ("not a regular file"). False: nothing was created and `reason` holds the
    // system's reason.
    bool open(const std::string& target, std::string& reason);

    bool is_open() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    // The caller takes over the descriptor and must `sync_descriptor` it before closing it; a
    // later `commit` then only renames.
    int release_descriptor();
    const std::string& temporary_path() const { return temporary_; }

    // Writes all of `data`, retrying short and interrupted writes.
    bool write(const void* data, std::size_t size, std::string& reason);

    // Flushes and closes the file, renames it onto the target and flushes the folder. On failure
    // the temporary file is removed and the previous target stays as it was. Work that was
    // interrupted (`interrupt_requested`, asked last just before the rename) fails here with
    // `interrupted_message`: a write that was told to stop is never put in place.
    bool commit(std::string& reason);
    // Closes and removes the temporary file; the target is untouched.
    void abandon();

private:
    void close_folder();

    int fd_ = -1;
    int folder_ = -1;  // the folder of the final target, which receives the temporary file
    bool in_place_ = false;
    bool active_ = false;
    std::string name_;               // the final target's name in `folder_`
    std::string temporary_name_;     // the temporary file's name in `folder_`
    std::string temporary_;          // the same beside the target as reached from `target`
};

// Where a name leads: the folder that holds its final component, opened as a place to work in
// (never read through), and that component's name in it; `shown` is the final name as reached
// from the name given (a link's text joined to the folder it sits in). Every symbolic link on the
// way, in the folders above as well as at the end, counts towards the limit of 40 and must pass
// the sticky-folder rule above. The final component need not exist. False: `folder` is -1 and
// `reason` says why, naming a refused link.
struct ResolvedName {
    int folder = -1;
    std::string name;
    std::string shown;
    // On failure: the walk stopped at a link another user owns in a sticky world-writable folder.
    bool refused_link = false;
};
bool resolve_target_name(const std::string& target, ResolvedName& resolved, std::string& reason);

// The components of a name between its slashes ("a//b/" gives "a", "b").
std::vector<std::string> name_components(const std::string& name);

// The reason given when a link of `link` (as reached from the caller's name) may not be followed.
std::string refused_link_reason(const std::string& link);

// A name for a new temporary file beside `target`, in the pattern above: its last component
// is at most 255 bytes long.
std::string temporary_name_beside(const std::string& target);

// True, with `interrupted_message` as the error (unless one came first), once the work is asked
// to stop (`interrupt_requested`). Writers ask it once per record or object, in their encoding
// as in their writing; their files are then abandoned, as `commit` abandons them.
bool write_interrupted(ErrorHandler& error);

// Flushes what was written to `fd` to the disk. A descriptor that cannot be synchronised by its
// nature (a pipe, a terminal) counts as flushed. Work that is asked to stop meanwhile
// (`interrupt_requested`) does not wait for the flush: false with `interrupted_message`.
bool sync_descriptor(int fd, std::string& reason);

// Flushes the folder that holds `path`, so that a rename into it survives a power loss. Best
// effort: the rename is done by then, so a failure changes nothing the caller could act on.
void sync_parent_folder(const std::string& path);

// Writes all of `data` to `fd`, retrying short and interrupted writes.
bool write_descriptor(int fd, const void* data, std::size_t size, std::string& reason);

}  // namespace zolt
