/* The smallest program that a version resource can sit in. */
int entry(void) { return 0; }
