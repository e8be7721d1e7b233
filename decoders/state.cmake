# The decoder list with its decoders, their passings and the time base they keep.
target_sources(velion_decoders PRIVATE state/ClockMeasure.cpp state/TimeScale.cpp state/Decoder.cpp state/DecPassing.cpp state/DecoderClock.cpp
               state/DecoderList.cpp state/DecoderListIntake.cpp state/DecoderListTime.cpp
               state/DecoderListRequests.cpp state/DecoderPassings.cpp)
# What shows one decoder to a person.
target_sources(velion_decoders PRIVATE state/DecoderStatusText.cpp)
