// The kelm executable: everything lives in the library; see main.h.
#include "main.h"

int main(int argc, char **argv)
{
  return kelm_main(argc, argv);
}
