extern "C" int ignore_pair([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    return 0;
}

int main()
{
    return ignore_pair(72, 32);
}
