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
    // the file), nullopt where it did not. visit may decode elsewhere (a PLT stub, a
    // thunk) meanwhile: the instruction it was given and the mode stay as they were.
    std::optional<std::uint64_t> decode(std::uint64_t address, std::uint64_t size,
                                        const std::function<bool(const cs_insn &)> &visit);

  private:
    // decode's walk with the unit's own decoder, each walk with an instruction of its own.
    std::optional<std::uint64_t> decode_own(std::uint64_t address, std::uint64_t size,
                                            const std::function<bool(const cs_insn &)> &visit);
    struct Close {
        void operator()(csh *handle) const;
    };
    struct Free {
        void operator()(cs_insn *insn) const;
    };

    // The unit of the machine; throws Unsupported where there is none.
    static const Arch &unit(const ElfImage &elf);
    void set_mode(unsigned mode);
    // The unit's mode for the code at address, where it has modes.
    void mode_for(std::uint64_t address);

    // One decode's place in those running at once: its own instruction, and the mode the
    // one it runs in had, given back as it ends.
    class Nested {
      public:
        explicit Nested(Decoder &decoder);
        Nested(const Nested &) = delete;
        Nested &operator=(const Nested &) = delete;
        Nested(Nested &&) = delete;
        Nested &operator=(Nested &&) = delete;
        ~Nested();
        [[nodiscard]] cs_insn &insn() const
        {
            return insn_;
        }

      private:
        Decoder &decoder_;
        unsigned mode_;
        cs_insn &insn_;
    };

    const ElfImage &elf_;
    const Arch &arch_;
    csh handle_ = 0;
    std::unique_ptr<csh, Close> open_;
    OwnDecoder own_ = nullptr; // the unit's own decoder, where Capstone has none
    unsigned mode_ = 0;
    std::vector<std::unique_ptr<cs_insn, Free>> insns_; // one for each decode running at once
    std::size_t depth_ = 0;                             // how many run
};
