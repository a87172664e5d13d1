#include <cstdio>

int main()
{
    std::puts("Vantor Profiling Agent");
    return 0;
}
