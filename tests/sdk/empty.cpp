// The baseline: what an empty C++ program needs with the compiler's defaults.
int main() { return 0; }
