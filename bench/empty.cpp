// The floor a start of the helper is measured against: a program that does nothing.
int main() { return 0; }
