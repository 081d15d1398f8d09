// done-notice whose constructor points puts's GOT slot at a routine of its own: the worker
// calls puts through the PLT, and fputs writes the notice. Built lazily bound, so the slot
// may be written.
#include <cstdio>
#include <cstring>

static int own_puts(const char *)
{
    (void)std::fputs("done\n", stdout);
    return 0;
}

extern "C" [[gnu::used, gnu::retain]] int announce_done([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    std::puts("done");
    return 0;
}

// The slot announce_done's call of puts goes through: its call's stub's jmp *rel32(%rip).
[[gnu::constructor]] static void repoint()
{
    const auto *code = reinterpret_cast<const unsigned char *>(&announce_done);
    for (int at = 0; at < 64; ++at) {
        if (code[at] != 0xe8)
            continue;
        int call = 0;
        std::memcpy(&call, code + at + 1, sizeof call);
        const unsigned char *stub = code + at + 5 + call;
        for (int in = 0; in < 12; ++in)
            if (stub[in] == 0xff && stub[in + 1] == 0x25) {
                int slot = 0;
                std::memcpy(&slot, stub + in + 2, sizeof slot);
                auto *target = reinterpret_cast<int (**)(const char *)>(
                    const_cast<unsigned char *>(stub + in + 6 + slot));
                *target = own_puts;
                return;
            }
    }
}

int main()
{
    return announce_done(72, 32);
}
