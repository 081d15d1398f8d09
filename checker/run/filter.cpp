#include "run/filter.h"

#include "run/process.h"

#include <cerrno>
#include <cstdint>
#include <linux/seccomp.h>
#include <memory>
#include <seccomp.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

struct FilterRelease {
    void operator()(void *filter) const
    {
        seccomp_release(filter);
    }
};
// scmp_filter_ctx is a void *.
using Filter = std::unique_ptr<void, FilterRelease>;

// libseccomp's calls return -errno.
void check(int result, const std::string &what)
{
    if (result < 0) {
        errno = -result;
        harness_fault(what);
    }
}

// The ABIs beside the native one that a program may run in on this machine.
std::vector<std::uint32_t> other_abis(std::uint32_t native)
{
    if (native == SCMP_ARCH_X86_64)
        return {SCMP_ARCH_X86, SCMP_ARCH_X32};
    if (native == SCMP_ARCH_AARCH64)
        return {SCMP_ARCH_ARM};
    return {};
}

} // namespace

std::vector<sock_filter> filter_denying_calls()
{
    const Filter filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter) {
        errno = ENOMEM;
        harness_fault("cannot make a system call filter");
    }
    // Nothing is killed: a call of an ABI the filter does not hold runs as it would without
    // it (every ABI this machine runs is held, where libseccomp knows it).
    check(seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW),
          "cannot set the system call filter's action");
    check(seccomp_attr_set(filter.get(), SCMP_FLTATR_API_SYSRAWRC, 1),
          "cannot set the system call filter's errors");
    for (const std::uint32_t abi : other_abis(seccomp_arch_native())) {
        const int added = seccomp_arch_add(filter.get(), abi);
        // EEXIST: it is the native one. EINVAL, EDOM, EOPNOTSUPP: one this libseccomp cannot filter.
        if (added != -EEXIST && added != -EINVAL && added != -EDOM && added != -EOPNOTSUPP)
            check(added, "cannot add an ABI to the system call filter");
    }
    for (const DeniedCall &call : denied_calls) {
        const std::string name(call.name);
        const int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR)
            continue;
        const std::uint32_t action = SCMP_ACT_ERRNO(static_cast<std::uint32_t>(call.error));
        check(seccomp_rule_add(filter.get(), action, number, 0),
              "cannot deny " + name + " in the system call filter");
    }
    // This libseccomp writes the program only to a descriptor.
    const Fd program(memfd_create("tiny-suite-check-filter", MFD_CLOEXEC));
    if (!program.is_open())
        harness_fault("cannot make a file for the system call filter");
    check(seccomp_export_bpf(filter.get(), program.get()), "cannot write the system call filter");
    struct stat info {};
    if (fstat(program.get(), &info) != 0)
        harness_fault("cannot read the system call filter");
    const auto size = static_cast<std::size_t>(info.st_size);
    std::vector<sock_filter> instructions(size / sizeof(sock_filter));
    if (size == 0 || size % sizeof(sock_filter) != 0 ||
        pread(program.get(), instructions.data(), size, 0) != static_cast<ssize_t>(size)) {
        errno = EIO;
        harness_fault("cannot read the system call filter");
    }
    return instructions;
}

void install_filter(const std::vector<sock_filter> &program)
{
    sock_fprog whole{};
    whole.len = static_cast<unsigned short>(program.size());
    // The kernel takes the program as not const; it only reads it.
    whole.filter = const_cast<sock_filter *>(program.data()); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        harness_fault("cannot set no_new_privs");
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &whole) != 0)
        harness_fault("cannot load the system call filter");
}
