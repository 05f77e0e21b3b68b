#include <iostream>

int main() {
    std::cerr << "ruvo-diskimage: not implemented yet\n";
    return 1;
}
