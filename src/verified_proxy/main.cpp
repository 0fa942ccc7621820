// sorvel_verified_proxy: the program entry.
int main(int /*argc*/, char** /*argv*/) { return 0; }
