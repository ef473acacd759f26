// Zentrak: the one application object. It is made by the program's static
// initialisation, so the per-user settings file is located before anything
// else of the starter runs.
#include "starter/starter_app.h"

zen::StarterApp theApp;
