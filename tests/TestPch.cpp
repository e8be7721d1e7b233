// The precompiled header of the test programs is built from this empty source.
