#include "foundation/wrintf.h"

int main(int, char**)
{
    wrintf("VornController");
    return 0;
}
