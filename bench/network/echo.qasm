; 10,000 round trips of 16 bytes to the echo server on 127.0.0.1 at the port "-port <n>".
.function main
    .source "@echo.qws"
    .line 1
    GLOBAL_GET  r0, "getcommandline"
    CALL        r0, 1, 2
    INDEX_GET   r0, r0, 0
    INDEX_GET   r10, r0, "param"
    GLOBAL_GET  r1, "openconnection"
    LOADNUM     r2, 1, 0
    LOADCONST   r3, "127.0.0.1"
    COPY        r4, r10
    CALL        r1, 4, 1
    LOADNUM     r5, 1, 0
    LOADCONST   r6, 10000
    LOADNUM     r7, 1, 0
    SUB         r5, r5, r7
    JUMP        step
body:
    GLOBAL_GET  r9, "senddata"
    LOADNUM     r10, 1, 0
    LOADCONST   r11, "0123456789abcdef"
    CALL        r9, 3, 1
    GLOBAL_GET  r9, "receivedata"
    LOADNUM     r10, 1, 0
    LOADNUM     r11, 1, 0
    LOADNUM     r12, 16, 0
    CALL        r9, 4, 1
step:
    FORSTEP     r5, body
    RETURN      r0, 1, 0
.end
