#include "run/filter.h"

#include "run/process.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <seccomp.h>
#include <string>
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

void deny_calls_beyond_namespaces()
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
    // The kernel's own error, not libseccomp's ECANCELED, should loading it fail.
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
    check(seccomp_load(filter.get()), "cannot load the system call filter");
}
