# Read by ctest once every test program has listed its tests. ctest starts the tests it knows to
# take longest first, but a fresh tree has no times of an earlier run: in the order the programs
# are listed, a long race could start last and the run end on it alone. So the tests that took
# three seconds or more (seconds, from a `make test` on 2 cores) carry that time as their COST.
# A name no longer listed changes nothing; a new long test may be added with its time.
# Names are as ctest lists them (a parameterised test's with its parameter).
set(_velion_test_costs
  "DecoderLinkClockProgram/JitteryTimeBaseProgramTest.DecodersThatJoinAgreeWithTheTimeBase/Jitter25To250msEachWay  # GetParam() = Jitter25To250msEachWay" 58
  "DecoderLinkClockProgram/JitteryTimeBaseProgramTest.DecodersThatJoinAgreeWithTheTimeBase/RoundTrip100To500ms  # GetParam() = RoundTrip100To500ms" 52
  "DecoderClockKeptTest.AfterARestartTheTimeBaseStaysTheScaleWhoeverIsBackFirst" 55
  "DecoderClockKeptTest.AKeptTimeBaseThatNeverComesBackIsLostAfterTheSilenceLimit" 37
  "DecoderLinkClockTest.ATimeBaseOnAJitteryLossyLinkIsStoredWithinWhatItsAnswersAllow" 45
  "DecoderLinkClockTest.AJumpOnASlowUnevenLinkKeepsThePassingsOnOneOffset" 45
  "DecoderClockRateTest.ClockStepsBelowTheJumpToleranceAreFollowed" 41
  "DecoderClockRateProgram/ClockRateProgramTest.EveryDecoderStaysOnOneScaleOnceItsRateIsMeasured/TimeBaseOffTheComputer  # GetParam() = TimeBaseOffTheComputer" 38
  "DecoderClockRateProgram/ClockRateProgramTest.EveryDecoderStaysOnOneScaleOnceItsRateIsMeasured/FastAndSlowBesideAPromptTimeBase  # GetParam() = FastAndSlowBesideAPromptTimeBase" 38
  "SlowConsoleProgramTest.ConsolesThatCannotKeepUpWithABunchRaceShowItsEndWithinSecondsOfWhatTheirLinksCarry" 36
  "DecoderClockKeptProgram/BreakProgramTest.NoTwoPassingsWithinASecondMoveApart/FlappingLink  # GetParam() = FlappingLink" 36
  "SlowConsoleProgramTest.ConsolesSharingASlowCableWithADeepQueueShowEachBunchWithinSeconds" 35
  "SlowConsoleProgramTest.ConsolesWhoseCableDropsInABunchFinishShowItWithinSecondsOfItsReturn" 42
  "SlowConsoleProgramTest.ConsolesBehindOnACableThatIsFastAgainAreRightAsSoonAsItCarriesWhatWaits" 33
  "SlowConsoleProgramTest.AConsoleDownloadingFilesIsSentItsStandingsBetweenTheReplies" 33
  "ViewConsoleProgramTest.APassingAheadOfTheClockCountsWhenItsTimeComes" 34
  "DecoderClockKeptProgram/BreakProgramTest.NoTwoPassingsWithinASecondMoveApart/ServerKilled  # GetParam() = ServerKilled" 32
  "SlowConsoleProgramTest.ConsolesAcrossACableThatSlowsForAWhileAreSentEachBunchAsItComesOnceItIsFast" 29
  "SlowConsoleProgramTest.ConsolesOnACableThatSlowsUnderARunningRaceShareItEvenlyAndShowEveryRiderWithinTwoTables" 33
  "SlowConsoleProgramTest.AConsoleWhoseLinkIsFastAgainIsSentEveryChangeAtOnceOnceItHasDrained" 28
  "PassingsProgramTest.ADecoderOfAnotherSessionLosesNothingWhenTheServerIsKilledBeforeItsTimeAnswer" 26
  "DecoderClockKeptProgram/BreakProgramTest.NoTwoPassingsWithinASecondMoveApart/ServerStopped  # GetParam() = ServerStopped" 25
  "DecoderClockFileTest.AClocksFileChangedInOneByteIsMovedAsideAndThePassingsKeepTheirTimes" 25
  "SlowConsoleProgramTest.ALanConsoleThatOpensViewsApartIsSentTheNextBunchesAtOnce" 24
  "SlowConsoleProgramTest.ConsolesSharingACableThatSlowsHaveNoMoreThanAWindowEachWaitingInIt" 20
  "ResultTableTest.TheListsOfATwentyFourHourRaceGoOverALinkEachInOneFrame" 23
  "DecoderClockRateProgram/SyncGroupProgramTest.ANewcomerMovesNeitherTheGroupNorTheProgramClock/NewcomerOff2s  # GetParam() = NewcomerOff2s" 23
  "DecoderClockKeptTest.WhenTheServerThatSteersTheSharedClockStopsTheOtherTakesItOver" 23
  "DecoderClockKeptProgram/LateCycleProgramTest.NoPassingIsPlacedByTheOldClock/AnswersHeld5s  # GetParam() = AnswersHeld5s" 24
  "DecoderClockKeptProgram/LateCycleProgramTest.NoPassingIsPlacedByTheOldClock/Answers1500msLateFor8s  # GetParam() = Answers1500msLateFor8s" 23
  "DecoderClockKeptProgram/LateCycleProgramTest.NoPassingIsPlacedByTheOldClock/Over600msUplinkForGood  # GetParam() = Over600msUplinkForGood" 23
  "PassingsProgramTest.APeerAtADecodersAddressTakesNothingWhileTheDecodersConnectionAnswers" 21
  "DecoderClockFileProgram/SleepProgramTest.EveryPassingKeepsItsTimeWhenTheComputerSleptWhileTheServerWasStopped/SuspendedOffTheWallClock  # GetParam() = SuspendedOffTheWallClock" 20
  "DecoderClockFileProgram/SleepProgramTest.EveryPassingKeepsItsTimeWhenTheComputerSleptWhileTheServerWasStopped/BootTimeLostToo  # GetParam() = BootTimeLostToo" 20
  "DecoderClockRateProgram/SyncGroupProgramTest.ANewcomerMovesNeitherTheGroupNorTheProgramClock/MemberAnsweringInUtc  # GetParam() = MemberAnsweringInUtc" 20
  "DecoderLinkClockTest.ACutThatHoldsATimeRequestMovesNoPassing" 19
  "DecoderClockRateTest.ADecoderOnASlowUplinkIsOnTheScaleAfterItsNarrowingRun" 19
  "ViewConsoleProgramTest.ATimeTrialsStartsAreMadeOnceWhenItsOnlyViewIsOpenedAgain" 18
  "DecoderClockRateProgram/SyncGroupProgramTest.ANewcomerMovesNeitherTheGroupNorTheProgramClock/NewcomerOff250ms  # GetParam() = NewcomerOff250ms" 18
  "DecoderClockKeptTest.ADecoderSwitchedOffAndOnMidRaceKeepsEveryPassingsTime" 18
  "DecoderClockKeptTest.AUtcTimeBaseThatStepsIsLoggedAsTheComputerClockFollowingIt" 12
  "DecoderClockKeptTest.TheTimeBaseIsNeverLoggedOffItsOwnSyncGroup" 8
  "PassingsProgramTest.AFinishBunchGoingOnFromANewConnectionAfterACablePullIsStoredWithinSeconds" 15
  "SlowConsoleProgramTest.AConsoleThatReadsAtOnceIsSentEveryChangeOfABunchRaceAsItComes" 14
  "PassingsProgramTest.ADecoderOfAnotherSessionLetGoPastTheSilenceLimitIsAskedForWhatItMadeAway" 14
  "PassingsProgramTest.ADecoderNewToTheServerLosesNothingWhenTheServerStopsBeforeItsTimeAnswer" 14
  "ServerProgramTest.AConsoleTakingItsReplySlowlyButSteadilyStaysLinked" 13
  "PracticeProgramTest.TheProxyIsLoggedWithoutItsPassword" 13
  "DecoderClockRateTest.LosingTheTimeBaseMovesNoOtherDecodersPassings" 13
  "PassingsProgram/DroppingLinkProgramTest.AHalfOpenConnectionIsHandedOverWithinSeconds/OnLoopback  # GetParam() = false" 12
  "ServerProgramTest.AConsoleReadingAcrossASlowCableIsNotTakenForSilent" 11
  "ScriptedDecoderTimeTest.AForgedUdpTimeAnswerMovesNoOffset" 11
  "PracticeRowIndexTest.AgreesWithAnOrderedMapThroughAdditionsAndRemovals" 11
  "PassingsProgram/DroppingLinkProgramTest.AHalfOpenConnectionIsHandedOverWithinSeconds/OverAShapedCable  # GetParam() = true" 11
  "DecoderProgramTest.DecoderChurnFillsNeitherTheLogNorTheNetwork" 11
  "DecoderClockRate/ComputerDriftTest.TheDecoderBesideASlowTimeBaseStaysWithinTenMilliseconds/TwentyPpmForAnHour  # GetParam() = TwentyPpmForAnHour" 11
  "ListenServer.SeventyDecodersAreAllReadAndOneThatTakesNothingHoldsUpNoOther" 10
  "DecoderProgramTest.AUdpFloodHoldsUpNoDecoderOnTcp" 10
  "DecoderClockRateTest.AnUnansweredTimeRequestIsAskedAgain" 10
  "SlowConsoleProgramTest.ALanConsolesReadsBesideHoardersComeWithinSeconds" 9
  "ServerProgramTest.AConsoleThatAsksTheMomentThePortOpensIsAnsweredAtEveryStart" 9
  "RaceDataProgramTest.TwoCorrectionsWithPassingsBetweenThemOnAFullDiskAllLandOnceSpaceIsBack" 9
  "DecoderProgramTest.AForgedPassingIsRefusedAndTheDecoderReconnectsAfterSilence" 9
  "PassingsProgramTest.ManyNewDecodersAtOnceLoseNothingWhenTheServerIsKilledMomentsLater" 8
  "DecoderLinkClockTest.AJumpMeasuredByALateAnswerWaitsForAPromptOne" 8
  "DecoderLinkClockProgram/UplinkDelayProgramTest.EveryPassingIsStoredWithinTwentyMillisecondsOfItsTime/UplinkBloatForThreeRequests  # GetParam() = UplinkBloatForThreeRequests" 8
  "DecoderLinkClockProgram/UplinkDelayProgramTest.EveryPassingIsStoredWithinTwentyMillisecondsOfItsTime/OneWayDelayThatStays  # GetParam() = OneWayDelayThatStays" 8
  "DecoderClockRate/ClockRateTest.EveryDecoderStoresACrossingWithinTenMillisecondsOfTheTimeBase/Slow20  # GetParam() = Slow20" 8
  "ViewConsoleTest.AQuietConsoleAnswersTheKeepAliveAndStaysLinked" 7
  "ServerProgramTest.FileRepliesWaitingForAllConsolesTogetherStayNearTheirTotal" 7
  "ServerLinkTest.APeerThatKeepsSendingButTakesNothingLosesTheLinkAfterTheSendTime" 7
  "SerialPortThread.DialWritesOnlyModemTextsAndDialCharacters" 7
  "RunKernelTest.ADaysRaceOfPassingsReachesAConsoleOverALinkInOneFrame" 7
  "ResultViewKernelTest.AConsoleHoldsTheTablesRowsAfterEveryPassing" 7
  "PassingsProgramTest.ASteadyStreamClosedMidStreamLosesNothing" 7
  "KernelLinksTest.SilentAndHalfHandshakesDelayNobodyAndNeverBecomeLinks" 7
  "ViewConsoleProgramTest.APassingAheadOfTheClockFromAnySourceCountsForNoLapUntilItsTimeComes" 6
  "ServerProgramTest.SecondInstanceIsRefusedAndCloseNeedsTheWord" 6
  "RaceDataProgramTest.AStartFinishesARestoreKilledAmongItsStepsAndSaysSo" 6
  "PrintFooterViewTest.AdditionalTextsProductNameAndTheTimeOfPrinting" 6
  "PassingsProgramTest.ADecoderOfAnotherSessionSendingBeforeItsTimeAnswerLosesNothing" 6
  "NewDecodersProgramTest.EveryPassingOfManyNewDecodersAtOnceIsStoredOnce" 6
  "InfoViewTest.TheDateFollowsTheUserLocale" 6
  "DecoderClockRate/ClockRateTest.EveryDecoderStoresACrossingWithinTenMillisecondsOfTheTimeBase/TimeBaseSlow100OffTheComputer  # GetParam() = TimeBaseSlow100OffTheComputer" 6
  "DataManagerCrashProgramTest.ABackupThatFillsItsMediumKeepsTheEarlierOneAndRestoresLoseNothing" 6
  "CKeptRace.ADecoderThatReconnectsEveryMinuteKeepsItsMeasure" 6
  "ViewConsoleProgramTest.AConsoleThatFillsItsShareOfTheViewHeapLeavesRoomForAnother" 5
  "TrayIconTest.ChangedTimeZoneShiftIsWarnedOfOnce" 5
  "ServerProgramTest.AConsoleThatReadsIsAnsweredFromTheReserveWhileOthersTakeTheirRepliesSlowly" 5
  "ServerLinkTest.APeerTakingWhatIsSentIsAliveThoughItSendsNothing" 5
  "ScriptedDecoderTimeTest.AUtcDecoderHasEveryPassingStoredAtItsTime" 5
  "RaceDataProgramTest.ADamagedCurrentRunRecordFallsBackAndNamesTheRunMadeCurrent" 5
  "PassingsProgramTest.JunkThatKeepsTalkingKeepsNoRealDecoderOut" 5
  "PassingsProgramTest.ForgedConnectionsFromADecodersAddressNeitherCutItOffNorGetTheirPassingStored" 5
  "PassingsProgramTest.AConsoleThatAsksForMuchAndReadsNothingHoldsTheServerWithinItsBound" 5
  "DecoderTimeProgramTest.P98PassingsAreStoredAtTheServerTimeTheyWereSent" 5
  "DecoderTimeProgram/DecoderReconnectProgramTest.EachConnectionAsksTheTimeAtOnce/UtcDecoder  # GetParam() = true" 5
  "DecoderTimeProgram/DecoderReconnectProgramTest.EachConnectionAsksTheTimeAtOnce/RtcDecoder  # GetParam() = false" 5
  "DecoderClockRate/SlowUplinkTest.TheOffsetIsNarrowedByItsRunOfAnswers/AFewMillisecondsBack  # GetParam() = AFewMillisecondsBack" 5
  "DataManagerDurabilityTest.ConsolePassingsWithDecoderPassingsBetweenThemWaitForTheRunListAndLandOnceItTakes" 5
  "CrashSafetyTest.AChildKilledWhileSavingLeavesWholeFilesAndOneTransactionsBlobs" 5
  "BaseViewRowTest.DatesInTheUserLocaleLeaveNumbersAlone" 5
  "ViewConsoleProgramTest.ListingsFillInStepsAndOneThatPassesTheHeapCapOfTheSettingsIsClosed" 4
  "TcpSocketTest.APeerThatTakesBytesSlowlyButSteadilyNeverFailsTheSend" 4
  "TcpSocketTest.WhatTheCableLostWaitsForTheSystemToSendItAgainAndIsNoStallOfThePeer" 6
  "TcpSocketTest.BytesTheSystemHoldsBackOnceThePeerAnsweredAllItWasSentAreNoStallOfThePeer" 9
  "TcpSocketTest.ABoundedConnectionSendsAgainWithinItsBoundOfACablesReturn" 19
  "SlowConsoleTest.RandomChangesLeaveTheSlowConsolesTableAsAFreshOpenAtEveryDrain" 4
  "PrintHeaderViewTest.TheRunRowUsesTheClockOfTheUserLocale" 4
  "PassingsProgramTest.UnaskedResendsAreParkedWithinTheBoundAndTheBatchGoesOutOnce" 4
  "PassingsProgramTest.DecodersThatNeverGetReadyAreLetGoAndKeepNoRealDecoderOut" 4
  "PassingsProgramTest.ADecoderSilentPastTheLimitLosesNothing" 4
  "LocaleIndependenceTest.DecimalCommaLocaleChangesNothing" 4
  "EventScheduleViewTest.TimesAndDatesFollowTheUserLocaleOrTheFixedForm" 4
  "DecoderTimeProgram/DecoderClockJumpProgramTest.EveryPassingIsStoredAtTheTimeItHappened/TimeBaseAhead10s  # GetParam() = 24-byte object <A0-39 E3-A3 EF-55 00-00 01-83 D6-3C 4C-E1 4E-30 80-96 98-00 00-00 00-00>" 4
  "DecoderTimeProgram/DecoderClockJumpProgramTest.EveryPassingIsStoredAtTheTimeItHappened/OtherAhead10s  # GetParam() = 24-byte object <40-39 E3-A3 EF-55 00-00 00-2A 00-00 30-60 00-00 80-96 98-00 00-00 00-00>" 4
  "DecoderProgramTest.ADecoderFloodStaysBoundedAndDevicesLoadsAtTheNextStart" 4
  "DecoderManagerKernelTest.P98LinesOverASerialPortReachTheSubscriber" 4
  "DecoderListTime/ZoneChangeTest.BetweenTwoSyncsKeepsOneScale/HourOn  # GetParam() = -7200000000" 4
  "DecoderListTime/HeldUpLinkTest.NoAnswerMovesAClockAndEveryPassingKeepsItsTime/AnswersWaitOnTheirWayBackTimeBase  # GetParam() = (AnswersWaitOnTheirWayBack, true)" 4
  "DecoderClockRate/QueuedUplinkTest.ADecoderThatJoinsStaysWithinTenMillisecondsOfTheTimeBase/1" 4
  "DecoderClockRate/JitteryLinkTest.TheTimeBaseIsStoredWithinWhatItsAnswersAllow/1" 4
  "DecoderClockRate/ClockRateTest.EveryDecoderStoresACrossingWithinTenMillisecondsOfTheTimeBase/Slow500FromTheThirdMinute  # GetParam() = Slow500FromTheThirdMinute" 4
  "DecoderClockKept/PowerCycleTest.EveryPassingKeepsItsTimeAndTheMoveIsLoggedOnce/TheTimeBase  # GetParam() = TheTimeBase" 4
  "DecoderClocksFileTest.AFileChangedInAnyByteOrWithBytesAfterItsEndIsRefusedWhole" 4
  "DataManagerCrashProgramTest.ABackupWhileTheDataFolderTakesNothingHoldsTheRaceAsItStands" 4
  "ViewGeneratorTest.OpensBeyondTheCapsAreRefused" 3
  "TrayIconTest.LastLocalConsoleLeavingOnlyShowsTheClosePrompt" 3
  "ServerProgramTest.AConsoleJustLinkedIsAnsweredALargeFirstReadBesideConsolesThatHoard" 3
  "SerialPortThread.AP98PortAnswersItsFirstBlockAndLaterStatusOrPassingBlocksWithTheModeCommand" 3
  "RaceDataProgramTest.APassingFileShorterThanTheRangesIsReportedAndTheRangesAreCut" 3
  "RaceDataProgramTest.AConsolesPassingForAFinishedHeatIsNeverTheRunningHeatsAfterAKill" 3
  "PassingsProgramTest.ResentPassingsAreStoredAndSurviveARestart" 3
  "PassingsProgramTest.KilledWithPassingsInFlightAndDownForSixHundredFetchesEveryIdOnce" 3
  "PassingsProgramTest.ClosedWhileTheDiskIsFullSaysSoAndTheNextStartFetchesThem" 3
  "LinkedSubjects.NotifyCallsTheLastAttachedFirstWithKindObjectAndTag" 3
  "KernelStartStopTest.PeerMessagesDoNotEndTheWaitForTheOwnModulesToStop" 3
  "KernelStartStopTest.ModuleThatRefusesKeepsTheProgramRunningUntilAForcedRequest" 3
  "DecoderTimeProgram/HeldTimeAnswerProgramTest.EveryPassingIsStoredWithinTwentyMillisecondsOfItsTime/TimeBaseAfterAKillOneAndAHalfSeconds  # GetParam() = TimeBaseAfterAKillOneAndAHalfSeconds" 3
  "DecoderTimeProgram/HeldTimeAnswerProgramTest.EveryPassingIsStoredWithinTwentyMillisecondsOfItsTime/SecondDecoderAQuarterSecondOverAShapedCable  # GetParam() = SecondDecoderAQuarterSecondOverAShapedCable" 3
  "DecoderTimeProgram/DecoderClockJumpProgramTest.EveryPassingIsStoredAtTheTimeItHappened/OtherBackAnHourAndTenSeconds  # GetParam() = 24-byte object <60-39 E3-A3 EF-55 00-00 00-00 00-00 01-00 00-00 80-C5 D3-28 FF-FF FF-FF>" 3
  "DecoderListTime/PassingArrivalTest.EachPassingGetsTheOffsetOfTheMomentItWasTimed/LateWithinTheLinksLag  # GetParam() = 48-byte object <A0-2B 67-33 C7-55 00-00 00-3A 8F-4C FC-7F 00-00 00-00 00-00 00-00 00-00 60-E3 16-00 00-00 00-00 C0-5C 15-00 00-00 00-00 00-A8 CF-33 C7-55 00-00>" 3
  "DecoderListIntakeTest.WhatTheHoldRefusesIsFetchedOnceTheDecoderIsReady" 3
  "DecoderClockRate/ClockRateTest.EveryDecoderStoresACrossingWithinTenMillisecondsOfTheTimeBase/TimeBase100OffTheComputer  # GetParam() = TimeBase100OffTheComputer" 3
  "DecoderClockRate/ClockRateTest.EveryDecoderStoresACrossingWithinTenMillisecondsOfTheTimeBase/Slow100  # GetParam() = Slow100" 3
  "DecoderClockRate/ClockRateTest.EveryDecoderStoresACrossingWithinTenMillisecondsOfTheTimeBase/Fast20  # GetParam() = Fast20" 3
  "DataManagerCrashProgramTest.ACompetitorFieldRemovedJustBeforeAKillLeavesEveryValueUnderItsField" 3
  "DMTrackTest.SectionsTakeTheNextFreeIdAndAreRefusedWhenNoneIsLeft" 3
  "BackupRestoreTest.EachRestoreKeepsWhatItReplacedInAFolderOfItsOwn" 3
)
while(_velion_test_costs)
  list(POP_FRONT _velion_test_costs _velion_test _velion_seconds)
  set_tests_properties("${_velion_test}" PROPERTIES COST ${_velion_seconds})
endwhile()
