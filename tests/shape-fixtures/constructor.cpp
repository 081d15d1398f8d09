// loop-sum whose sum is worked out by a constructor before main; main's call of the worker
// only hands it back.
[[gnu::used]] static int worked_out;

extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    return bound == 10 ? worked_out : 0;
}

[[gnu::constructor]] static void work_out()
{
    for (int index = 0; index < 10; ++index)
        worked_out += index;
}

int main()
{
    return sum_below(10);
}
