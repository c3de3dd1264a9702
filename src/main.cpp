#include "app/run.hpp"

int main() { return velmor::run(); }
