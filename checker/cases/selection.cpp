/*
 * Turns the items of --only into marks over the table rows, the shape cases and the random
 * readers, and packs those marks into the index lists a Selection keeps. Positions run through the
 * rows, then the shape cases, then the random cases in rising index order. The random cases of a
 * whole reader are never listed: random_rank and nth_of_readers work them out from the three-way
 * cycle of the readers. A position becomes a CaseId through at, and the free functions at the top
 * turn that id into a program, a name or a full Case.
 */
#include "cases/selection.h"

#include "cases/random.h"
#include "cases/shape.h"
#include "cases/table.h"
#include "registry.h"
#include "text/text.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

const char *group_of(CaseId id)
{
    return id.shape ? "shape" : id.random ? "random" : "table";
}

// A shape index packs two numbers: with 6 facts, 14 is registry entry 2 (14 / 6) and fact 2 (14 %
// 6), which is "main". The pointer for a table row points into the static table, so it outlives
// the call.
const char *program_of(CaseId id)
{
    if (id.shape)
        return registry[id.index / shape_fact_count].program;
    return id.random ? random_reader(id.index) : table_cases()[id.index].program.c_str();
}

std::string name_of(CaseId id)
{
    if (id.shape)
        return shape_case_name(id.index % shape_fact_count);
    return id.random ? random_case_name(id.index) : table_cases()[id.index].name;
}

Case case_of(std::uint64_t seed, CaseId id)
{
    // A shape case runs no case of the table: it is named, and holds no input.
    if (id.shape)
        return {program_of(id), name_of(id), Stdin::DevNull, "", Stdout::Capture, "", 0, -1};
    return id.random ? random_case(seed, id.index) : for_data_model(table_cases()[id.index]);
}

// Gives the registry's size for a program that is not registered, which is no valid index; the
// constructor therefore checks registered() before any mark is set through this position.
std::size_t registry_position(std::string_view program)
{
    const auto *const found = std::find_if(std::begin(registry), std::end(registry),
                                           [&](const Registered &r) { return program == r.program; });
    return static_cast<std::size_t>(found - std::begin(registry));
}

namespace {

std::vector<std::string> registered_names()
{
    std::vector<std::string> names;
    for (const Registered &r : registry)
        names.emplace_back(r.program);
    return names;
}

// Why PROGRAM:name names no case, and where a case of that name is.
std::string no_such_case(const std::string &program, const std::string &name, std::uint64_t random_cases)
{
    std::string text = "--only: " + program + " has no case '" + name + "'";
    // Both reasons can hold at once: integer-reader:random_9 with 5 random cases is told that
    // random_9 belongs to bounded-line-reader (9 % 3 is 0) and that only random_0 to random_4
    // exist. At least one holds, since choose_case would otherwise have taken the case.
    if (const auto index = random_case_index(name)) {
        std::string why;
        if (program != random_reader(*index))
            why = name + " is a case of " + random_reader(*index);
        if (*index >= random_cases) {
            why += why.empty() ? "" : ", and ";
            // Zero is handled first because random_cases - 1 would wrap around to the largest
            // 64-bit value.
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

// What the items of --only choose, marked one by one.
struct Chosen {
    std::vector<bool> rows;
    // One mark per program and fact, at registry position * shape_fact_count + fact.
    std::vector<bool> shapes;
    std::vector<bool> whole_reader;
    // In the order named, possibly with duplicates or with cases of a reader that is also taken
    // whole; the constructor removes both.
    std::vector<std::uint64_t> singles;
};

// Every case of the program: its rows, its random cases, its shape cases where wanted.
void choose_program(Chosen &chosen, const std::string &program, bool shape)
{
    const std::vector<Case> &table = table_cases();
    // The marks are or-ed in, so what earlier items chose stays chosen.
    for (std::size_t row = 0; row < table.size(); ++row)
        chosen.rows[row] = chosen.rows[row] || table[row].program == program;
    for (unsigned reader = 0; reader < random_reader_count; ++reader)
        chosen.whole_reader[reader] = chosen.whole_reader[reader] || program == random_readers[reader];
    for (std::size_t fact = 0; shape && fact < shape_fact_count; ++fact)
        chosen.shapes[registry_position(program) * shape_fact_count + fact] = true;
}

// Shape names are tried first, so naming a shape case takes it even when shape cases were not
// asked for. A table row comes next, and a random case only if its index is below the limit and
// belongs to this program.
void choose_case(Chosen &chosen, const std::string &program, std::string name, std::uint64_t random_cases)
{
    if (const auto fact = shape_fact_of(name)) {
        chosen.shapes[registry_position(program) * shape_fact_count + *fact] = true;
        return;
    }
    const std::vector<Case> &table = table_cases();
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const Case &c) { return c.program == program && c.name == name; });
    if (row != table.end())
        chosen.rows[static_cast<std::size_t>(row - table.begin())] = true;
    else if (const auto index = random_case_index(name);
             index && *index < random_cases && program == random_reader(*index))
        chosen.singles.push_back(*index);
    else
        throw std::invalid_argument(no_such_case(program, name, random_cases));
}

// Walking the marks upwards gives rising indices without duplicates, however often or in whatever
// order the items named them.
template <typename T>
std::vector<T> marked(const std::vector<bool> &marks)
{
    std::vector<T> indices;
    for (std::size_t i = 0; i < marks.size(); ++i)
        if (marks[i])
            indices.push_back(static_cast<T>(i));
    return indices;
}

} // namespace

Selection::Selection(const std::vector<std::string> &only, std::uint64_t random_cases, bool shape)
    : random_cases_(random_cases)
{
    // Without items everything starts marked, the shape cases only on request; with items
    // everything starts unmarked and the loop adds to it.
    Chosen chosen{std::vector<bool>(table_cases().size(), only.empty()),
                  std::vector<bool>(std::size(registry) * shape_fact_count, shape && only.empty()),
                  std::vector<bool>(random_reader_count, only.empty()),
                  {}};
    for (const std::string &item : only) {
        // Without a colon, find gives npos and substr takes the whole item as the program. Only
        // the first colon splits, so later ones stay in the case name.
        const std::size_t colon = item.find(':');
        const std::string program = item.substr(0, colon);
        if (!registered(program))
            throw std::invalid_argument("--only: no program '" + program +
                                        "' (the programs: " + listed(registered_names()) + ")");
        if (colon == std::string::npos)
            choose_program(chosen, program, shape);
        else
            choose_case(chosen, program, item.substr(colon + 1), random_cases);
    }
    rows_ = marked<std::size_t>(chosen.rows);
    // The sort must be stable to keep a program's rows in table order. The shape marks need no
    // sort, as their index already leads with the registry position.
    std::stable_sort(rows_.begin(), rows_.end(), [](std::size_t a, std::size_t b) {
        return registry_position(table_cases()[a].program) < registry_position(table_cases()[b].program);
    });
    shapes_ = marked<std::uint64_t>(chosen.shapes);
    readers_ = marked<unsigned>(chosen.whole_reader);
    singles_ = std::move(chosen.singles);
    // A single case of a reader taken whole would otherwise be counted and run twice.
    std::erase_if(singles_,
                  [&](std::uint64_t index) { return chosen.whole_reader[index % random_reader_count]; });
    // unique drops only neighbouring duplicates, so the sort comes first; at also relies on the
    // rising order.
    std::sort(singles_.begin(), singles_.end());
    singles_.erase(std::unique(singles_.begin(), singles_.end()), singles_.end());
}

// How many of the random cases of whole readers come before index.
std::uint64_t Selection::random_rank(std::uint64_t index) const
{
    // With readers 0 and 2 chosen, index 7 has two full rounds before it (4 cases) and reader 0 of
    // the third, so 5 cases precede it: 0, 2, 3, 5 and 6.
    const auto below = static_cast<std::uint64_t>(std::count_if(
        readers_.begin(), readers_.end(), [&](unsigned r) { return r < index % random_reader_count; }));
    return index / random_reader_count * readers_.size() + below;
}

// The n-th random case of the whole readers, counted through every index.
std::uint64_t Selection::nth_of_readers(std::uint64_t n) const
{
    // The inverse of random_rank: with readers 0 and 2, n = 4 gives 4 / 2 * 3 + 0 = 6. It divides
    // by the number of readers, so at least one must be chosen.
    return n / readers_.size() * random_reader_count + readers_[n % readers_.size()];
}

std::uint64_t Selection::random_size() const
{
    return random_rank(random_cases_) + singles_.size();
}

// The position must be below size(). With no whole reader chosen, such a position always meets a
// single case in the loop, so nth_of_readers is not reached.
CaseId Selection::at(std::uint64_t position) const
{
    if (position < rows_.size())
        return {false, rows_[position]};
    if (position < rows_.size() + shapes_.size())
        return {false, shapes_[position - rows_.size()], true};
    const std::uint64_t n = position - rows_.size() - shapes_.size();
    // The single cases are few (named one by one), so they are merged in by walking them.
    for (std::size_t j = 0; j < singles_.size(); ++j) {
        // A single case comes after the whole readers' cases below it and the j singles before it.
        // With reader 0 whole and singles 4 and 5, the order is 0, 3, 4, 5, 6: the singles get
        // places 2 and 3, and n = 4 passes both and becomes the readers' case 4 - 2 = 2, index 6.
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
                            // A reader's first random case has the reader's own number as its
                            // index, so with two random cases reader 2 runs none.
                            return random_readers[reader] == std::string(r.program) && random_cases_ > reader;
                        }) ||
            std::any_of(singles_.begin(), singles_.end(),
                        [&](std::uint64_t index) { return random_reader(index) == std::string(r.program); });
        const bool in_shape = std::any_of(shapes_.begin(), shapes_.end(), [&](std::uint64_t index) {
            return registry[index / shape_fact_count].program == std::string(r.program);
        });
        if (in_table || in_random || in_shape)
            chosen.emplace_back(r.program);
    }
    return chosen;
}
