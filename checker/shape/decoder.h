// Capstone over an executable's code, in the mode the unit of its machine gives, or the
// unit's own decoder where Capstone has none. Internal to suite_shape.
#pragma once

#include "arch/arch.h"
#include "elf_image.h"

#include <capstone/capstone.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

// Capstone has no decoder for the machine: "decoding RISC-V code is not supported ...".
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Decoder {
  public:
    // Throws Unsupported, or std::bad_alloc where Capstone cannot get memory.
    explicit Decoder(const ElfImage &elf);
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    Decoder(Decoder &&) = delete;
    Decoder &operator=(Decoder &&) = delete;
    ~Decoder();

    [[nodiscard]] const ElfImage &elf() const
    {
        return elf_;
    }
    [[nodiscard]] const Arch &arch() const
    {
        return arch_;
    }
    [[nodiscard]] bool in_group(const cs_insn &insn, cs_group_type group) const;
    // The register Capstone names name ("rax"), if any.
    [[nodiscard]] std::optional<unsigned> register_named(std::string_view name) const;
    // The registers insn writes, as Capstone numbers them.
    [[nodiscard]] std::vector<unsigned> written(const cs_insn &insn) const;

    // Calls visit(insn) on each instruction of [address, address + size) until it returns
    // false; returns where decoding failed (an undecodable instruction, or bytes not in
    // the file), nullopt where it did not.
    std::optional<std::uint64_t> decode(std::uint64_t address, std::uint64_t size,
                                        const std::function<bool(const cs_insn &)> &visit);

  private:
    struct Close {
        void operator()(csh *handle) const;
    };
    struct Free {
        void operator()(cs_insn *insn) const;
    };

    // The unit of the machine; throws Unsupported where there is none.
    static const Arch &unit(const ElfImage &elf);

    const ElfImage &elf_;
    const Arch &arch_;
    csh handle_ = 0;
    std::unique_ptr<csh, Close> open_;
    OwnDecoder own_ = nullptr; // the unit's own decoder, where Capstone has none
};
