#pragma once

// The engine's main routine: options, molecule, method, job, report.
int engine_main(int argc, char** argv);
