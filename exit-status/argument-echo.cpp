// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int echo_via_pointer(int number)
{
    int copy = number;
    const int *pointer = &copy;
    return *pointer;
}

int main()
{
    return echo_via_pointer(7);
}
