// Only here to make the precompiled header that the test programs share (QorvTargets.cmake).
int main() { return 0; }
