/*
 * Finds a free slot by trying to write-lock one byte after another of a shared file, the byte's
 * offset being the slot's number. The id maps are checked first, because without the ids an empty
 * Slot is returned and no file is touched. The descriptor that took the lock then moves into the
 * returned Slot, so the lock lasts as long as its open file description.
 */
#include "run/slots.h"

#include "run/proc.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether ids first..last are all mapped in this process's user namespace by one line of
// a /proc/self/*_map file ("inside outside count" lines).
bool mapped(const char *map, unsigned long long first, unsigned long long last)
{
    const std::string text = small_file(map);
    const std::vector<std::string_view> words = words_in(text);
    // A line "0 100000 65536" covers ids 0 to 65535; a range split over two lines counts as
    // unmapped.
    for (std::size_t i = 0; i + 2 < words.size(); i += 3) {
        const unsigned long long inside = std::strtoull(std::string(words[i]).c_str(), nullptr, 10);
        const unsigned long long count = std::strtoull(std::string(words[i + 2]).c_str(), nullptr, 10);
        if (inside <= first && last < inside + count)
            return true;
    }
    return false;
}

} // namespace

Slot Slot::lease()
{
    Slot slot;
    // Without the workers' ids (unprivileged, or root of a namespace that maps few ids) the
    // workers keep this user's own: there is nothing to lease.
    const unsigned long long last =
        worker_uid_base + (static_cast<unsigned long long>(slot_count) * most_jobs) - 1;
    // The blocks of all slots must be mapped, 2147000000 to 2148048575, since which slot will be
    // free is not known yet.
    if (geteuid() != 0 || !mapped("/proc/self/uid_map", worker_uid_base, last) ||
        !mapped("/proc/self/gid_map", worker_uid_base, last))
        return slot;
    const char *folder = std::getenv("TINY_SUITE_CHECK_SLOTS_FOLDER");
    const bool usual = folder == nullptr || *folder == '\0';
    const std::string path =
        (usual ? std::string(slots_folder) : std::string(folder)).append("/").append(slots_file);
    Fd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open())
        harness_fault("cannot open the slots' lock file " + path);
    struct stat status {};
    if (fstat(file.get(), &status) != 0)
        harness_fault("cannot read the slots' lock file " + path);
    // Checked on the open descriptor, so it holds for the very file that gets locked, whatever the
    // path names later.
    if (!S_ISREG(status.st_mode) || status.st_uid != 0)
        throw HarnessError("the slots' lock file " + path + " is not a regular file of root's");
    for (unsigned number = 0; number < slot_count; ++number) {
        // Zeroed because OFD locks need l_pid to be 0. A byte past the end can be locked, so the
        // file may stay empty.
        struct flock byte {};
        byte.l_type = F_WRLCK;
        byte.l_whence = SEEK_SET;
        byte.l_start = static_cast<off_t>(number);
        byte.l_len = 1;
        int taken = 0;
        while ((taken = fcntl(file.get(), F_OFD_SETLK, &byte)) != 0 && errno == EINTR) {
        }
        if (taken == 0) {
            slot.file_ = std::move(file);
            slot.number_ = number;
            slot.folder_name_ = "tiny-suite-slot-" + std::to_string(number);
            if (!usual)
                slot.folder_name_.append("-of-").append(std::to_string(status.st_ino));
            return slot;
        }
        // Either error means another run holds this byte, so the next is tried.
        if (errno != EAGAIN && errno != EACCES)
            harness_fault("cannot lock a slot in " + path);
    }
    throw HarnessError("every one of the " + std::to_string(slot_count) + " slots in " + path +
                       " is taken: too many runs at once");
}
