#include "cases/selection.h"

#include "cases/random.h"
#include "cases/table.h"
#include "command/text.h"
#include "registry.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

const char *group_of(CaseId id)
{
    return id.random ? "random" : "table";
}

const char *program_of(CaseId id)
{
    return id.random ? random_reader(id.index) : table_cases()[id.index].program.c_str();
}

std::string name_of(CaseId id)
{
    return id.random ? random_case_name(id.index) : table_cases()[id.index].name;
}

Case case_of(std::uint64_t seed, CaseId id)
{
    return id.random ? random_case(seed, id.index) : table_cases()[id.index];
}

std::size_t registry_position(std::string_view program)
{
    const auto *const found = std::find_if(std::begin(registry), std::end(registry),
                                           [&](const Registered &r) { return program == r.program; });
    return static_cast<std::size_t>(found - std::begin(registry));
}

namespace {

// Why PROGRAM:name names no case, and where a case of that name is.
std::string no_such_case(const std::string &program, const std::string &name, std::uint64_t random_cases)
{
    std::string text = "--only: " + program + " has no case '" + name + "'";
    if (const auto index = random_case_index(name)) {
        std::string why;
        if (program != random_reader(*index))
            why = name + " is a case of " + random_reader(*index);
        if (*index >= random_cases) {
            why += why.empty() ? "" : ", and ";
            why += random_cases == 0   ? "there are no random cases with --random-cases 0"
                   : random_cases == 1 ? "only random_0 exists with --random-cases 1"
                                       : "only random_0 to " + random_case_name(random_cases - 1) +
                                             " exist with --random-cases " + std::to_string(random_cases);
        }
        return text + ": " + why;
    }
    std::vector<std::string> owners;
    for (const Registered &r : registry)
        if (std::any_of(table_cases().begin(), table_cases().end(),
                        [&](const Case &c) { return c.name == name && c.program == r.program; }))
            owners.emplace_back(r.program);
    if (!owners.empty())
        return text + ": " + name + " is a case of " + listed(owners);
    return text + " (--list --only " + program + " lists its cases)";
}

} // namespace

Selection::Selection(const std::vector<std::string> &only, std::uint64_t random_cases)
    : random_cases_(random_cases)
{
    const std::vector<Case> &table = table_cases();
    std::vector<bool> rows(table.size(), only.empty());
    std::vector<bool> whole_reader(random_reader_count, only.empty());
    for (const std::string &item : only) {
        const std::size_t colon = item.find(':');
        const std::string program = item.substr(0, colon);
        if (!registered(program))
            throw std::invalid_argument("--only: no program '" + program + "'");
        if (colon == std::string::npos) {
            for (std::size_t row = 0; row < table.size(); ++row)
                rows[row] = rows[row] || table[row].program == program;
            for (unsigned reader = 0; reader < random_reader_count; ++reader)
                whole_reader[reader] = whole_reader[reader] || program == random_readers[reader];
            continue;
        }
        const std::string name = item.substr(colon + 1);
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const Case &c) { return c.program == program && c.name == name; });
        if (row != table.end())
            rows[static_cast<std::size_t>(row - table.begin())] = true;
        else if (const auto index = random_case_index(name);
                 index && *index < random_cases && program == random_reader(*index))
            singles_.push_back(*index);
        else
            throw std::invalid_argument(no_such_case(program, name, random_cases));
    }
    for (std::size_t row = 0; row < table.size(); ++row)
        if (rows[row])
            rows_.push_back(row);
    std::stable_sort(rows_.begin(), rows_.end(), [&](std::size_t a, std::size_t b) {
        return registry_position(table[a].program) < registry_position(table[b].program);
    });
    for (unsigned reader = 0; reader < random_reader_count; ++reader)
        if (whole_reader[reader])
            readers_.push_back(reader);
    std::erase_if(singles_, [&](std::uint64_t index) { return whole_reader[index % random_reader_count]; });
    std::sort(singles_.begin(), singles_.end());
    singles_.erase(std::unique(singles_.begin(), singles_.end()), singles_.end());
}

// How many of the random cases of whole readers come before index.
std::uint64_t Selection::random_rank(std::uint64_t index) const
{
    const auto below = static_cast<std::uint64_t>(std::count_if(
        readers_.begin(), readers_.end(), [&](unsigned r) { return r < index % random_reader_count; }));
    return index / random_reader_count * readers_.size() + below;
}

// The n-th random case of the whole readers, counted through every index.
std::uint64_t Selection::nth_of_readers(std::uint64_t n) const
{
    return n / readers_.size() * random_reader_count + readers_[n % readers_.size()];
}

std::uint64_t Selection::random_size() const
{
    return random_rank(random_cases_) + singles_.size();
}

CaseId Selection::at(std::uint64_t position) const
{
    if (position < rows_.size())
        return {false, rows_[position]};
    const std::uint64_t n = position - rows_.size();
    // The single cases are few (named one by one), so they are merged in by walking them.
    for (std::size_t j = 0; j < singles_.size(); ++j) {
        const std::uint64_t place = random_rank(singles_[j]) + j;
        if (place == n)
            return {true, singles_[j]};
        if (place > n)
            return {true, nth_of_readers(n - j)};
    }
    return {true, nth_of_readers(n - singles_.size())};
}

std::vector<std::string> Selection::programs() const
{
    std::vector<std::string> chosen;
    const std::vector<Case> &table = table_cases();
    for (const Registered &r : registry) {
        const bool in_table = std::any_of(rows_.begin(), rows_.end(),
                                          [&](std::size_t row) { return table[row].program == r.program; });
        const bool in_random =
            std::any_of(readers_.begin(), readers_.end(),
                        [&](unsigned reader) {
                            return random_readers[reader] == std::string(r.program) && random_cases_ > reader;
                        }) ||
            std::any_of(singles_.begin(), singles_.end(),
                        [&](std::uint64_t index) { return random_reader(index) == std::string(r.program); });
        if (in_table || in_random)
            chosen.emplace_back(r.program);
    }
    return chosen;
}
