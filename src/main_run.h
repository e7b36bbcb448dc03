// RunNode: the whole start of a node as the vask program does it (settings,
// package initialisation in package order, hook check, Start). The vask
// program's main is RunNode without a callback; test tooling (vask-testnode)
// runs the same start and is told, through `started`, once the packages are
// initialised and just before the services start. Returns only in command
// mode; otherwise the process ends through Stop or a failed start.
#pragma once

#include <functional>

#include "sys/node.h"

namespace vask {
int RunNode(int argc, char** argv, const std::function<void(sys::Node&)>& started);
}
