// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int ignore_pair([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    return 0;
}

int main()
{
    return ignore_pair(72, 32);
}
