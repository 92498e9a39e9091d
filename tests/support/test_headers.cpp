// The program that carries the test programs' precompiled GoogleTest and
// GoogleMock headers (cmake/Tessaryn.cmake); it tests nothing.
int main() { return 0; }
