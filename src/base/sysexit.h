#pragma once
// The one exit routine of the process: flushes what the process buffered and
// ends it with _exit, so that no thread runs while static objects are
// destroyed. Every exit of the system goes through it, from any thread.
[[noreturn]] void sys_exit(int status);
