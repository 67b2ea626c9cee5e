// Filled in by its module.
int main() { return 0; }
