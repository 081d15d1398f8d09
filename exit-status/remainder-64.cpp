// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int remainder_by_64(int number)
{
    // The C++ remainder truncates toward zero, and by 64 it cannot overflow.
    return number % 64;
}

int main()
{
    return remainder_by_64(7);
}
