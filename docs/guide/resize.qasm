; Resize: two pictures of different shapes, one after the other, in a window the user can resize
; (docs/guide/resize.md walks through it). Run with -SIZEABLE, the window takes each picture's size;
; with -SIZEABLE -AUTOSCALE -KEEPPROPORTIONS it keeps the size the user gives it, and each picture is
; scaled into it with black bars where the shapes differ. Each picture stays three seconds, and then
; the program ends by itself.
;
; The loop over the two pictures keeps its counter in r0 to r2 and makes every call from r3 up.
.function main

    ; --- Two pictures -----------------------------------------------------------------------------------
                                            ; SetTitle("Resize me")
    GLOBAL_GET  r0, "settitle"
    LOADCONST   r1, "Resize me"
    CALL        r0, 2, 1
                                            ; CreateGradientBGPic(2, #LINEAR, $102040, $3070C0, 320, 240)
    GLOBAL_GET  r0, "creategradientbgpic"
    LOADNUM     r1, 2, 0
    LOADNUM     r2, 2, 0                    ; #LINEAR
    LOADCONST   r3, 0x102040
    LOADCONST   r4, 0x3070C0
    LOADCONST   r5, 320
    LOADCONST   r6, 240
    CALL        r0, 7, 1
                                            ; CreateGradientBGPic(3, #LINEAR, $402010, $C07030, 240, 240)
    GLOBAL_GET  r0, "creategradientbgpic"
    LOADNUM     r1, 3, 0
    LOADNUM     r2, 2, 0
    LOADCONST   r3, 0x402010
    LOADCONST   r4, 0xC07030
    LOADCONST   r5, 240
    LOADCONST   r6, 240
    CALL        r0, 7, 1

    ; --- One after the other --------------------------------------------------------------------------
                                            ; For id = 2 To 3
    LOADNUM     r0, 2, 0
    LOADNUM     r1, 3, 0
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2                  ; the first step adds it back
    JUMP        step
show:                                       ;   DisplayBGPic(id)
    GLOBAL_GET  r3, "displaybgpic"
    COPY        r4, r0
    CALL        r3, 2, 1
                                            ;   ConsolePrint("Picture", GetAttribute(#BGPIC, id, #ATTRWIDTH),
                                            ;     "x", GetAttribute(#BGPIC, id, #ATTRHEIGHT), "in a window of",
                                            ;     GetAttribute(#DISPLAY, 0, #ATTRRAWWIDTH), "x",
                                            ;     GetAttribute(#DISPLAY, 0, #ATTRRAWHEIGHT))
    GLOBAL_GET  r3, "consoleprint"
    LOADCONST   r4, "Picture"
    GLOBAL_GET  r5, "getattribute"
    LOADNUM     r6, 1, 0                    ; #BGPIC
    COPY        r7, r0
    LOADNUM     r8, 0, 0                    ; #ATTRWIDTH
    CALL        r5, 4, 2
    LOADCONST   r6, "x"
    GLOBAL_GET  r7, "getattribute"
    LOADNUM     r8, 1, 0
    COPY        r9, r0
    LOADNUM     r10, 1, 0                   ; #ATTRHEIGHT
    CALL        r7, 4, 2
    LOADCONST   r8, "in a window of"
    GLOBAL_GET  r9, "getattribute"
    LOADNUM     r10, 21, 0                  ; #DISPLAY, and 0 for the current display
    LOADNUM     r11, 0, 0
    LOADNUM     r12, 67, 0                  ; #ATTRRAWWIDTH: the window's own size
    CALL        r9, 4, 2
    LOADCONST   r10, "x"
    GLOBAL_GET  r11, "getattribute"
    LOADNUM     r12, 21, 0
    LOADNUM     r13, 0, 0
    LOADNUM     r14, 68, 0                  ; #ATTRRAWHEIGHT
    CALL        r11, 4, 2
    CALL        r3, 9, 1
                                            ;   Wait(3, #SECONDS): the user may resize the window now
    GLOBAL_GET  r3, "wait"
    LOADNUM     r4, 3, 0
    LOADNUM     r5, 0, 0                    ; #SECONDS
    CALL        r3, 3, 1
step:                                       ; Next
    FORSTEP     r0, show
    RETURN      r0, 1, 0
.end
