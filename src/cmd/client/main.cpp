/*
 * Client entry point; RunCLI's return value becomes the process exit status.
 */
#include "client/cmd.hpp"

int main(int argc, char** argv) {
    return zorv::client::RunCLI(argc, argv);
}
