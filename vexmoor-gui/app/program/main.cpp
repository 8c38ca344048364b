// The program's entry: everything happens in run.
#include "run.hpp"

int main(int argc, char** argv)
{
    return vexmoor::gui::run(argc, argv);
}
