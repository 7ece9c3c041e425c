// Process entry: the application with its own command table.
#include "app/application.hpp"
#include "bridge/command_table.hpp"

int main(int argc, char** argv) { pelorn::app::run_application(argc, argv, pelorn::bridge::command_table()); }
