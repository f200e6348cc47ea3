// Leaves a macro behind for the sources after it.
#define KEPT_MACRO(x) (x)

int kept(int x) {
  return KEPT_MACRO(x);
}
