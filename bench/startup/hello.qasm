; An applet that prints one line and ends: what start-up and shutdown cost.
.function main
    .source "@hello.qws"
    .line 1
    GLOBAL_GET  r0, "debugprint"
    LOADCONST   r1, "hello"
    CALL        r0, 2, 1
    RETURN      r0, 1, 0
.end
