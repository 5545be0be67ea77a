# The stream API's flat functions: exactly these, on every platform.
set(HALVIC_STREAM_FUNCTIONS
  Halvic_StreamOpen
  Halvic_StreamRead
  Halvic_StreamSeek
  Halvic_StreamTell
  Halvic_StreamSize
  Halvic_StreamDetail
  Halvic_StreamGetStats
  Halvic_StreamClose
  Halvic_StreamResultName
  Halvic_StreamResultKind
  Halvic_StreamResultDescription)
