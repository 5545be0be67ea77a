# The flat interface that hosts link by name: exactly these, on every platform.
set(HALVIC_EXPORTED_FUNCTIONS
  Halvic_Create
  Halvic_SetCallback
  Halvic_SetAutoDestroy
  Halvic_QueryStreamInfo
  Halvic_ConnectByURI
  Halvic_IsConnected
  Halvic_GetStreamType
  Halvic_GetStreamDetail
  Halvic_AskForNextFrames
  Halvic_SetPos
  Halvic_Play
  Halvic_Pause
  Halvic_Disconnect
  Halvic_Destroy
  Halvic_GetErrorMessage)
