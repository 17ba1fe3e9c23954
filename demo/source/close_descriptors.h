#pragma once

#include <array>

// Closes every descriptor of the process but those in `keep` (-1: none):
// with close_range() where the kernel has it and no filter refuses it, else
// those /proc/self/fd lists, else one by one up to the descriptor limit,
// but at most kCloseOneByOneBound.
void CloseAllBut(std::array<int, 5> keep);

// A limit of 2^30 must not take minutes.
constexpr unsigned kCloseOneByOneBound = 65536;
