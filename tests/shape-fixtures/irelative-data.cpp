// loop-sum with an IFUNC that only data refers to: its resolver runs before main, in the
// loader or the static start code, and does the work.
[[gnu::used]] static int worked_out;

extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    return bound == 10 ? worked_out : 0;
}

extern "C" int chosen()
{
    return 0;
}

using Routine = int (*)();
extern "C" [[gnu::used]] Routine resolve_chosen()
{
    for (int index = 0; index < 10; ++index)
        worked_out += index;
    return chosen;
}

extern "C" [[gnu::ifunc("resolve_chosen")]] int picked();
[[gnu::used]] Routine volatile held = picked;

int main()
{
    return sum_below(10);
}
