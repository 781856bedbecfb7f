// Product start-up: the fixed steps that make a bare process one of the product's programs
// (identity, HOME, profile folders, translation folders, version texts, logging defaults and the
// layered configuration files). Each step runs once, early, on the main thread.
#pragma once

#include "base/plat/Configuration.h"

// Sets the identity (appName, else the program's own name), starts localisation and repairs HOME
// from the account database when it is unset or the program runs as root.
void initAppInfo(const char* argv0, const char* appName, const char* displayNameId);
// Works out the profile and configuration folders from HOME, QIV_PROFILE and QIV_CONFIG_PROFILE,
// exports QIV_PROFILE_DIR and, with makeFolders, creates the folders private to the effective
// user.
void initProfileDirs(bool makeFolders = true);
// Catalogue files are looked for in the user's base folder, the system configuration folder and
// the path component's folder beside the program.
void initTranslationDirs();
// Fills in missing version texts and builds the product information, again whenever Locale
// changes; docsVersion (may be null) names the documentation of the acknowledgements.
void initVersionInfo(const char* docsVersion);
// Creates the "stderr" and "file" destinations and sets the defaults of LogDir, LogFile and Log
// (null arguments take the built-in ones).
void initLogging(const char* logSpec, const char* logDir, const char* logFile, bool enableFileLog);
// Applies the layered configuration files to registry (null: "Global"): preferences, then
// policy. A file that exists but cannot be read throws "Error reading <path>: <message>".
void loadConfigStore(plat::Configuration* registry);
// All of the above in order; the configuration files only with configStore, file logging
// turned on only with fileLog, and the profile folders made only with profileFolders.
void initProduct(const char* argv0, const char* appName, const char* displayNameId,
                 const char* logSpec, bool fileLog, bool configStore, bool profileFolders = true);
