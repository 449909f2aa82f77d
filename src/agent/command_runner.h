// Every outside program the agent runs goes through here.
#pragma once

#include <cstddef>
#include <initializer_list>

// Fixed shell command line (no outside value in it). 0 when the shell exited
// normally with status 0, -1 otherwise (null command, no shell, signal, non-zero).
int run_command(const char* command);

// Runs "<command> >/tmp/cmdlog.txt" and copies the first line of the output into
// out (at most size - 2 characters and a zero; out is left alone for empty output).
// 0 once the output file was read, -1 when it could not be opened.
int run_command_capture(const char* command, char* out, std::size_t size);
int run_command_capture_at(const char* command, char* out, std::size_t size,
                           const char* scratch_path);

// Argument-list form for commands that carry outside values (SSID, password,
// credential tag, soft-AP name, version): fork and exec, no shell, so every value
// arrives as exactly one argument whatever it holds. Same status folding as
// run_command. args[0] is the program (looked up on PATH when it has no '/').
// secret_index names the argument that is a password: messages mask it.
int run_command_args(std::initializer_list<const char*> args, int secret_index = -1);

// Path of the capture scratch file.
inline constexpr const char kCmdLogPath[] = "/tmp/cmdlog.txt";
