// used: kept under its own name even where link-time optimisation folds it into main
extern "C" [[gnu::used]] int echo_via_pointer(int number)
{
    int copy = number;
    const int *pointer = &copy;
    return *pointer;
}

int main()
{
    return echo_via_pointer(7);
}
