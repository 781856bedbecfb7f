/* A library of the right file name that holds none of the functions looked for. */
int qivFakeLibraryIsEmpty(void) { return 1; }
