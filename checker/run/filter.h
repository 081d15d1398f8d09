// The system calls an isolated worker's programs are denied: those that reach kernel
// objects or memory no namespace holds apart (keyrings, BPF maps, performance counters,
// other processes' memory, the kernel itself) or that go around the checker's watch of
// them (io_uring). A denied call fails with an error; nothing is killed for making one.
#pragma once

#include <array>
#include <cerrno>
#include <linux/filter.h>
#include <string_view>
#include <vector>

struct DeniedCall {
    std::string_view name; // libseccomp's name of it
    int error;             // what it fails with
};

// Also the list tiny-suite-check(1) gives.
inline constexpr std::array denied_calls{
    // A key added in one case would be found by the next case of the worker.
    DeniedCall{"add_key", EPERM},
    DeniedCall{"keyctl", EPERM},
    DeniedCall{"request_key", EPERM},
    DeniedCall{"bpf", EPERM},
    DeniedCall{"perf_event_open", EPERM},
    DeniedCall{"userfaultfd", EPERM},
    DeniedCall{"kexec_load", EPERM},
    DeniedCall{"kexec_file_load", EPERM},
    DeniedCall{"init_module", EPERM},
    DeniedCall{"finit_module", EPERM},
    DeniedCall{"delete_module", EPERM},
    // What it does is not done through system calls: no filter would see it.
    DeniedCall{"io_uring_setup", EPERM},
    DeniedCall{"io_uring_enter", EPERM},
    DeniedCall{"io_uring_register", EPERM},
    DeniedCall{"process_vm_readv", EPERM},
    DeniedCall{"process_vm_writev", EPERM},
    // The machine's memory nodes, beyond the memory cgroup's say.
    DeniedCall{"mbind", EPERM},
    DeniedCall{"set_mempolicy", EPERM},
    DeniedCall{"get_mempolicy", EPERM},
    DeniedCall{"migrate_pages", EPERM},
    DeniedCall{"move_pages", EPERM},
    DeniedCall{"set_mempolicy_home_node", EPERM},
    // Its flags are behind a pointer, where no filter reads them: processes come from clone
    // alone. ENOSYS, as from an older kernel: the C library falls back to clone then, and
    // qemu-user aborts on any other error.
    DeniedCall{"clone3", ENOSYS},
};

// The filter denying denied_calls, in each ABI the machine runs (a 32-bit program is held
// as a 64-bit one): made once in the checker, since libseccomp takes about a millisecond to
// make it, and installed by each worker. Names this libseccomp does not know are left out.
// Throws HarnessError.
std::vector<sock_filter> filter_denying_calls();

// Installs it in this process, for every program it starts from here on, setting
// no_new_privs first. Throws HarnessError.
void install_filter(const std::vector<sock_filter> &program);
