// used: kept under its own name even where link-time optimisation folds it into main
extern "C" [[gnu::used]] int remainder_by_64(int number)
{
    // The C++ remainder truncates toward zero, and by 64 it cannot overflow.
    return number % 64;
}

int main()
{
    return remainder_by_64(7);
}
