extern "C" int echo_via_pointer(int number)
{
    int copy = number;
    const int *pointer = &copy;
    return *pointer;
}

int main()
{
    return echo_via_pointer(7);
}
