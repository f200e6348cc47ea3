// A static of the same name as clean.cpp's.
static long file_counter = 1;

long counted() {
  return file_counter;
}
