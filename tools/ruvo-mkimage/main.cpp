#include <iostream>

int main() {
    std::cerr << "ruvo-mkimage: not implemented yet\n";
    return 1;
}
