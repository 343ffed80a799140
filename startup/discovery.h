// Where the product is installed: program, data and system directories,
// from the registry, the product ini VELOR.INI, the search path and fixed
// defaults; the 64-bit check; the statistics service re-registration.
//
// Writes gState.programDir, gpVelorData, giPartitions, dataDirValid,
// systemDir (upper-cased, no trailing backslash).
#pragma once

#include <string>

// The 64-bit check, then the program directory. 1 when found, 0 when the
// default "C:\MIRAL\CORVAN" was put in its place, -1 when the 64-bit check
// failed (the caller ends the run with status 1; the reason is shown or
// logged already).
int FindVelorProgram();

// Why the last FindVelorProgram or FindVelorData found nothing, naming the
// registry file it read and what it lacks; "" when it found its directory.
std::string WhyProgramNotFound();
std::string WhyDataNotFound();

// What the administrator can do when the installation was not found.
std::string FindInstallationNextStep();

// 1 when at least one data directory was found (or the program directory
// serves for a "VSD" package), 0 otherwise (programDir then holds the
// default).
int FindVelorData();

// 1 when the system directory was read, 0 otherwise.
int FindSystemDir();

// Runs "<programDir>\velorreg.bat" (through /bin/sh here) and checks that
// the statistics service key exists afterwards. 1 when it does, 0 otherwise
// (logged). The script runs with the installer's rights, so it is not run
// (logged, 0) unless it is a regular file, not a link, owned by root or the
// installing user and writable by nobody else, in a program directory that
// passes DirectoryTrustProblem (fileops/directory_trust.h).
int RegisterVelorStat();
